marrowvale-selfcheck --help
