"""What the tests of several hosts share."""
import time


def wait_for(what, check, bound):
    """check()'s first true value, polled; bound (seconds) only stops a
    broken setup from hanging the test."""
    deadline = time.monotonic() + bound
    while True:
        v = check()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("not seen within %d s: %s" % (bound, what))
        time.sleep(0.05)
