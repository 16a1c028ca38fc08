"""A step that makes no overview is refused with ValueError, as the docstrings say."""

import numpy as np
import pytest

import tavok
import tavok_tools


@pytest.fixture
def opened(tmp_path):
    tavok_tools.save(tavok.bim(np.zeros((8, 8, 1), np.uint8), 4), tmp_path / "a.bim")
    return tavok_tools.open_block_file(tmp_path / "a.bim")


@pytest.mark.parametrize("step", [0, -1, -(1 << 40)])
def test_a_step_below_one_is_a_value_error(opened, step):
    for call in (lambda: opened.overview(step), lambda: opened.overview_side(step)):
        with pytest.raises(ValueError, match=f"^step must be 1 or more, got {step}$"):
            call()
