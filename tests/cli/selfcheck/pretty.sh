marrowvale-selfcheck --test-threads 1
