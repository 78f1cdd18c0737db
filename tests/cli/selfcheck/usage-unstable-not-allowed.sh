marrowvale-selfcheck -Z unstable-options
