marrowvale-selfcheck -q --test-threads 1
