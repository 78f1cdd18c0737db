MARROWVALE_TEST_UNSTABLE=1 marrowvale-selfcheck -Z unstable-options --format json --test-threads 1 --report-time
