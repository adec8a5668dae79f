"""What every pytest suite of the project shares: the time limit of a test.

Here, at the top of the tests, so that pytest loads it before it
configures itself in every version the runs use (a plugin named in a
conftest it meets only while collecting is refused)."""

pytest_plugins = ["time_limit"]
