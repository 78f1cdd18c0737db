MARROWVALE_TEST_UNSTABLE=1 harness-sample --test-threads 1 --skip delta::crashes -Z unstable-options --format junit --show-output
