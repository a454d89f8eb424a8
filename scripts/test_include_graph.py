"""The include graph script on small trees: it finds a cycle where there is one."""

import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "include_graph.py")


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


MODULES = {"a/CMakeLists.txt": "", "b/CMakeLists.txt": "", "b/c/CMakeLists.txt": "", "CMakeLists.txt": ""}


@pytest.mark.parametrize("files, code, last_line", [
    # Two modules that include each other.
    ({"a/x.hpp": '#include "b/y.hpp"\n', "b/y.hpp": '#include "a/x.hpp"\n'}, 1, "cycle: a -> b -> a"),
    # Through a nested module and an include relative to the file's folder.
    ({"a/x.cpp": '#include "b/c/z.hpp"\n', "b/c/z.hpp": '# include "../y.hpp"\n', "b/y.hpp": '#include "a/x.hpp"\n',
      "a/x.hpp": ""}, 1, "cycle: a -> b/c -> b -> a"),
    # A test of b may use a, which uses b: tests are a module of their own.
    ({"a/x.hpp": '#include "b/y.hpp"\n', "b/y.hpp": "", "b/y_test.cpp": '#include "a/x.hpp"\n'}, 0, "no cycle"),
    # A system header or a file outside the tree is no edge.
    ({"a/x.hpp": '#include <b/y.hpp>\n#include "missing.hpp"\n', "b/y.hpp": '#include "a/x.hpp"\n'}, 0, "no cycle"),
    # Build folders are not read.
    ({"a/x.hpp": '#include "b/y.hpp"\n', "b/y.hpp": "", "build/b/CMakeLists.txt": "",
      "build/b/gen.cpp": '#include "a/x.hpp"\n'}, 0, "no cycle"),
])
def test_finds_cycles(tmp_path, files, code, last_line):
    make_tree(tmp_path, {**MODULES, **files})
    run = subprocess.run([sys.executable, SCRIPT, str(tmp_path)], capture_output=True, text=True, check=False)
    assert run.returncode == code, run.stdout + run.stderr
    assert run.stdout.splitlines()[-1] == last_line


def test_prints_each_edge_with_its_include_count(tmp_path):
    make_tree(tmp_path, {**MODULES, "a/x.cpp": '#include "b/y.hpp"\n#include "b/c/z.hpp"\n',
                         "a/w.cpp": '#include "b/y.hpp"\n', "b/y.hpp": "", "b/c/z.hpp": ""})
    run = subprocess.run([sys.executable, SCRIPT, str(tmp_path)], capture_output=True, text=True, check=True)
    assert run.stdout.splitlines() == ["a -> b  (2)", "a -> b/c  (1)", "no cycle"]


MONITOR = {"streamer/monitor/CMakeLists.txt": "", "streamer/andor3/CMakeLists.txt": "",
           "streamer/streamer/CMakeLists.txt": "", "CMakeLists.txt": ""}


@pytest.mark.parametrize("files, code, last_line", [
    # The monitor on the stream's frame record alone.
    ({"streamer/monitor/k.cpp": '#include "streamer/streamer/frame.hpp"\n', "streamer/streamer/frame.hpp": "",
      "streamer/andor3/a.cpp": '#include "streamer/streamer/frame.hpp"\n'}, 0, "no cycle"),
    # Through another module it still reaches the controller.
    ({"streamer/monitor/k.cpp": '#include "streamer/streamer/frame.hpp"\n',
      "streamer/streamer/frame.hpp": '#include "streamer/andor3/a.hpp"\n', "streamer/andor3/a.hpp": ""}, 1,
     "forbidden: streamer/monitor -> streamer/streamer -> streamer/andor3 "
     "(the monitor knows the stream's frame record, not the controller)"),
    # Its tests may use the controller.
    ({"streamer/monitor/k_test.cpp": '#include "streamer/andor3/a.hpp"\n', "streamer/andor3/a.hpp": ""}, 0,
     "no cycle"),
])
def test_monitor_never_reaches_the_controller(tmp_path, files, code, last_line):
    make_tree(tmp_path, {**MONITOR, **files})
    run = subprocess.run([sys.executable, SCRIPT, str(tmp_path)], capture_output=True, text=True, check=False)
    assert run.returncode == code, run.stdout + run.stderr
    assert run.stdout.splitlines()[-1] == last_line
