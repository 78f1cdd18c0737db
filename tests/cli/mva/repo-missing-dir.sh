mva repo no-such-dir
