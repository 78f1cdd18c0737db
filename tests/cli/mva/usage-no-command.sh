mva
