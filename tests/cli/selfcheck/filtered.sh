MARROWVALE_TEST_UNSTABLE=1 marrowvale-selfcheck -Z unstable-options --report-time --test-threads 1 read_asset
marrowvale-selfcheck --exact read_asset
