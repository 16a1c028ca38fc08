"""The pip command that a missing extra's message gives works from where the user is."""

import pytest

from tavok_tools.files import extras


@pytest.mark.parametrize(
    "checkout, working_directory, command",
    [
        (None, "/anywhere", 'pip install "tavok[view]"'),
        ("/src/tavok", "/src/tavok", 'pip install ".[view]"'),
        ("/src/tavok", "/home/user", 'pip install "/src/tavok[view]"'),
    ],
)
def test_the_install_command_names_the_checkout_it_came_from(
    monkeypatch, checkout, working_directory, command
):
    monkeypatch.setattr(extras, "_checkout", lambda: checkout)
    monkeypatch.setattr(extras.os, "getcwd", lambda: working_directory)
    monkeypatch.setattr(extras.os.path, "realpath", lambda path: path)
    assert extras.install_command("view") == command
