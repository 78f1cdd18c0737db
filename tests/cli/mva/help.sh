mva --help
