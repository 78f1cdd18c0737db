mva compact no-such.mva
