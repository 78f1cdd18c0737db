marrowvale-selfcheck --test-threads 0
