marrowvale-selfcheck --format json
