"""setThreadCount bounds the threads of builds and batches; trees and answers do not move with it."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import mirelcast
from conftest import random_rays, triangle_soup
from mirelcast import KDTree


@pytest.fixture
def lifted():
    """Whatever a test limits, the next one starts with every core."""
    yield
    mirelcast.setThreadCount(0)


def test_get_reports_the_limit_within_the_cores(lifted):
    cores = mirelcast.getThreadCount()
    assert cores == len(os.sched_getaffinity(0))
    for count, expected in [(1, 1), (cores, cores), (cores + 5, cores), (0, cores), (10**9, cores)]:
        mirelcast.setThreadCount(count)
        assert mirelcast.getThreadCount() == expected, count


@pytest.mark.parametrize("count, error", [(-1, ValueError), (1.5, TypeError), ("2", TypeError), (None, TypeError),
                                          (2**70, TypeError)])
def test_bad_counts_are_refused_and_leave_the_limit(count, error, lifted):
    mirelcast.setThreadCount(1)
    with pytest.raises(error):
        mirelcast.setThreadCount(count)
    assert mirelcast.getThreadCount() == 1


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc")
def test_a_limit_of_one_starts_no_worker_threads():
    # In a process of its own: this one's pool has started its workers already.
    script = textwrap.dedent("""
        import os, numpy as np, mirelcast
        from conftest import random_rays, triangle_soup
        threads = lambda: len(os.listdir("/proc/self/task"))
        mirelcast.setLogLevel("warning")
        mirelcast.setThreadCount(1)
        vertices, faces = triangle_soup(20000, 3)
        origins, directions = (np.asarray(a) for a in random_rays(vertices, 100000, 4))
        before = threads()
        tree = mirelcast.KDTree(np.asarray(vertices), np.asarray(faces), tight=True).prebuildTree()
        limited = tree.countIntersectionsBatch(origins, directions)
        tree.firstHits(origins, directions)
        tree.contains(origins)
        during = threads()
        mirelcast.setThreadCount(0)
        lifted = tree.countIntersectionsBatch(origins, directions)
        print(before, during, threads(), mirelcast.getThreadCount(), int((limited == lifted).all()))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                            cwd=os.path.dirname(__file__))
    before, during, after, cores, same = map(int, result.stdout.split())
    assert during == before
    assert same == 1
    if cores > 1:
        assert after > during  # the limit lifted, the pool's workers start


def test_trees_and_answers_do_not_depend_on_the_count(quiet, lifted):
    vertices, faces = triangle_soup(3000, 11)
    origins, directions = (np.asarray(a) for a in random_rays(vertices, 20000, 12))
    answers = []
    for count in [1, 2, 0]:
        mirelcast.setThreadCount(count)
        tree = KDTree(vertices, faces, tight=True).prebuildTree()
        described = KDTree(vertices, faces).prebuildTree()
        first = tree.firstHits(origins, directions)
        answers.append((str(tree), str(described), tree.countIntersectionsBatch(origins, directions),
                        described.getIntersectionsBatch(origins, directions), first["t"], first["face"],
                        tree.contains(origins), tree.distances(origins)))
    for other in answers[1:]:
        assert other[:2] == answers[0][:2]
        for a, b in zip(answers[0][2:], other[2:]):
            if isinstance(a, tuple):
                assert all(np.array_equal(x, y) for x, y in zip(a, b))
            else:
                assert np.array_equal(a, b)
