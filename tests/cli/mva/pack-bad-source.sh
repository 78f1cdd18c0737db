mva pack new.mva eor/portal
