#!/usr/bin/env python3
"""Tests of the layer check: wrong-way edges planted in small trees and in a copy of the
repository must be refused, and edges that run with the layers accepted."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# A small tree whose every edge is allowed.
BASE_TREE = {
    "include/qor.h": "",
    "zirvo/src/base/fatal.h": "",
    "zirvo/src/tensor/tensor.h": '#include "zirvo/src/base/fatal.h"\n',
    "zirvo/src/arena/arena_set.h": '#include "zirvo/src/tensor/tensor.h"\n',
    "zirvo/src/tensor/ops/pad.h": '#include "zirvo/src/arena/arena_set.h"\n',
    "zirvo/src/params/linear_params.h": '#include "zirvo/src/tensor/tensor.h"\n',
    "zirvo/src/layers/conv2d.h": '#include "zirvo/src/params/linear_params.h"\n#include <vector>\n',
    "qormodel/src/container/records.h": '#include "zirvo/src/params/linear_params.h"\n',
    "core/qor-dsp/src/ring.h": '#include "qormodel/src/container/records.h"\n',
    "core/qor-dsp/tests/helper.h": "",
    "core/qor-dsp/tests/ring_test.cpp":
        '#include "core/qor-dsp/src/ring.h"\n#include "core/qor-dsp/tests/helper.h"\n'
        '#include "tests/support/cpp/expect_fatal.h"\n#include "helper.h"\n',
    "core/qor-processor/src/mixer.h": '#include "core/qor-dsp/src/ring.h"\n',
    "core/qor-processor/tests/mixer_test.cpp": '#include "core/qor-processor/src/mixer.h"\n',
    "sdk-wrapper/src/error.h": '#include "include/qor.h"\n',
    "src/lib/module.cpp": '#include "sdk-wrapper/src/error.h"\n#include <qor.h>\n',
    "tests/support/cpp/expect_fatal.h": "",
    "tests/support/qormodel.py": "import sys\n",
    "zirvo/src/base/CMakeLists.txt": "qor_add_library(zirvo_base SOURCES fatal.cpp)\n",
    "zirvo/src/params/CMakeLists.txt": "add_library(zirvo_params INTERFACE)\n",
    "zirvo/src/custom_layers/CMakeLists.txt":
        "qor_add_library(zirvo_custom_layers SOURCES dfn/grouped_linear.cpp DEPS zirvo_params)\n",
    "src/CMakeLists.txt": "Python_add_library(qor_sdk MODULE WITH_SOABI lib/module.cpp)\n",
    "qormodel/CMakeLists.txt":
        "qor_add_library(qormodel SOURCES src/container/records.cpp\n"
        "  DEPS zirvo_base zirvo_tensor zirvo_params)  # not zirvo_layers\n",
    "core/qor-processor/CMakeLists.txt":
        "qor_add_gtest(qor_mixer_tests SOURCES tests/mixer_test.cpp DEPS qor_processor)\n",
}


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def problems(root):
    return check_layers.check_includes(root) + check_layers.check_cmake(root)


class SyntheticTree(unittest.TestCase):
    def run_case(self, extra):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {**BASE_TREE, **extra})
            return problems(root)

    def test_edges_with_the_layers_pass(self):
        self.assertEqual(self.run_case({}), [])

    def test_wrong_way_edges_are_refused(self):
        cases = [
            # (planted files, the file the report must name, words it must hold)
            ({"qormodel/src/container/records.h": '#include "zirvo/src/layers/conv2d.h"\n'},
             "qormodel/src/container/records.h", "zirvo-layers"),
            ({"zirvo/src/base/fatal.h": '#include "core/qor-dsp/src/ring.h"\n'},
             "zirvo/src/base/fatal.h", "dsp"),
            ({"src/lib/module.cpp": '#include "zirvo/src/base/fatal.h"\n'},
             "src/lib/module.cpp", "zirvo-base"),
            ({"core/qor-dsp/src/ring.h": '#include "../../qor-processor/src/mixer.h"\n'},
             "core/qor-dsp/src/ring.h", "processor"),
            ({"zirvo/src/tensor/tensor.h": "#include <qor.h>\n"},
             "zirvo/src/tensor/tensor.h", "c-api"),
            # The tensors sit below the arenas, and the arenas below the operations that
            # take arena memory.
            ({"zirvo/src/tensor/tensor.h": '#include "zirvo/src/arena/arena_set.h"\n'},
             "zirvo/src/tensor/tensor.h", "zirvo-arena"),
            ({"zirvo/src/tensor/ops/view.h": '#include "zirvo/src/arena/arena_set.h"\n'},
             "zirvo/src/tensor/ops/view.h", "zirvo-arena"),
            ({"zirvo/src/arena/arena_set.h": '#include "zirvo/src/tensor/ops/pad.h"\n'},
             "zirvo/src/arena/arena_set.h", "zirvo-tensor-ops"),
            ({"core/qor-processor/tests/mixer_test.cpp": '#include "core/qor-dsp/tests/helper.h"\n'},
             "core/qor-processor/tests/mixer_test.cpp", "private"),
            ({"tools/extra.cpp": ""}, "tools/extra.cpp", "no component"),
            ({"qormodel/CMakeLists.txt":
              "qor_add_library(qormodel SOURCES src/container/records.cpp\n"
              "  DEPS zirvo_tensor zirvo_custom_layers)\n"},
             "qormodel/CMakeLists.txt", "zirvo_custom_layers"),
            ({"src/CMakeLists.txt": "Python_add_library(qor_sdk MODULE WITH_SOABI lib/module.cpp)\n"
                                    "target_link_libraries(qor_sdk PRIVATE zirvo_base)\n"},
             "src/CMakeLists.txt", "zirvo_base"),
            ({"model-runner/CMakeLists.txt": "qor_add_library(model_runner SOURCES src/storage.cpp)\n",
              "core/qor-dsp/CMakeLists.txt":
              "qor_add_library(qor_dsp SOURCES src/ring.cpp DEPS zirvo_base model_runner)\n"},
             "core/qor-dsp/CMakeLists.txt", "model_runner"),
            ({"core/qor-processor/CMakeLists.txt":
              "qor_add_gtest(qor_mixer_tests SOURCES tests/mixer_test.cpp\n"
              "  ${PROJECT_SOURCE_DIR}/core/qor-dsp/tests/helper.cpp DEPS qor_processor)\n"},
             "core/qor-processor/CMakeLists.txt", "core/qor-dsp/tests/helper.cpp"),
        ]
        for extra, where, words in cases:
            with self.subTest(where=where, words=words):
                found = self.run_case(extra)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(where + ":"), found)
                self.assertIn(words, found[0])

    def test_a_cycle_in_the_table_is_refused(self):
        saved = dict(check_layers.COMPONENTS)
        try:
            check_layers.COMPONENTS["zirvo-base"] = (["zirvo/src/base"], ["qormodel"])
            found = check_layers.check_table()
        finally:
            check_layers.COMPONENTS.clear()
            check_layers.COMPONENTS.update(saved)
        self.assertTrue(any("cycle" in p for p in found), found)
        self.assertEqual(check_layers.check_table(), [])


class RepositoryCopy(unittest.TestCase):
    def test_planted_include_in_a_copy_of_the_tree_is_refused(self):
        plants = [
            ("core/qor-dsp/src/planted.h", "core/qor-processor/src/smooth_mixer.h",
             "processor, which dsp may not use"),
            ("zirvo/src/tensor/planted.h", "zirvo/src/arena/arena_set.h",
             "zirvo-arena, which zirvo-tensor may not use"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "repo")
            shutil.copytree(REPO, root, ignore=shutil.ignore_patterns(
                "build", "build-*", ".git", "__pycache__", "*.qormodel"))
            self.assertEqual(check_layers.main(["check", root]), 0)
            for where, target, words in plants:
                with self.subTest(where=where):
                    planted = os.path.join(root, where)
                    with open(planted, "w") as f:
                        f.write(f'#pragma once\n#include "{target}"\n')
                    self.assertEqual(check_layers.main(["check", root]), 1)
                    self.assertEqual(problems(root), [f"{where}: includes {target} of {words}"])
                    os.remove(planted)


if __name__ == "__main__":
    unittest.main()
