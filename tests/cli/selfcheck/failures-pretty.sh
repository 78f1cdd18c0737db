harness-sample --test-threads 1 --skip delta::crashes --show-output
