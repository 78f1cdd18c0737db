marrowvale-selfcheck --version
marrowvale-selfcheck -V
