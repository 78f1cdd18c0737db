MARROWVALE_TEST_UNSTABLE=1 marrowvale-selfcheck -Z unstable-options --format junit --test-threads 1
