# SPDX-License-Identifier: MIT
# Shared fixtures: the module under test comes from PYTHONPATH (the build's python/ folder).
import importlib

import pytest


@pytest.fixture(scope="session")
def plugin_dir():
    try:
        paths = importlib.import_module("velum_test_paths")
    except ImportError:
        pytest.fail("velum_test_paths.py is missing beside the module: build with the tests on")
    return paths.PLUGIN_DIR


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path
