mva forge --omit 12G a.mva
