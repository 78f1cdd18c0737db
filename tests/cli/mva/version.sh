mva --version
mva -V
