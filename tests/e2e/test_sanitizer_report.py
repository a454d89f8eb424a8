"""What makes an end-to-end test fail under make asan and make tsan: a
sanitizer report in serve's log, found from its first line on."""
import pytest

from test_serve_support import sanitizer_report


@pytest.mark.parametrize("log,want", [
    ("2026/12/17 10:00:00.000001 serve.cpp:1: serving\n", None),
    ("ok\n==12==WARNING: ThreadSanitizer: data race (pid=12)\n  #0 f a.cpp:3\n",
     "==12==WARNING: ThreadSanitizer: data race (pid=12)\n  #0 f a.cpp:3\n"),
    ("ok\nbase/x.cpp:3:5: runtime error: signed integer overflow\n",
     "base/x.cpp:3:5: runtime error: signed integer overflow\n"),
    ("ok\n==9==ERROR: AddressSanitizer: heap-use-after-free\n", "==9==ERROR: AddressSanitizer: heap-use-after-free\n"),
    ("==9==ERROR: LeakSanitizer: detected memory leaks\n", "==9==ERROR: LeakSanitizer: detected memory leaks\n"),
    # A request's target that merely mentions a sanitizer is no report.
    ("GET /ThreadSanitizer 404\n", None),
])
def test_a_sanitizer_report_is_found_from_its_first_line(log, want):
    assert sanitizer_report(log) == want
