"""Saves in a format that takes none of the module's data, through tolva.core against qxsim: a sweep saved as SXM
(which takes grids) and a demodulator sweep saved as ZView (which takes impedance data) write no file, and the
save says why in "save/status" and through the module's next call instead of passing for a save that wrote."""

import re

import pytest

from test_module_saves import QXSIM_ARGUMENTS, daq, measured, wait_saved  # noqa: F401 (fixtures, the server's)

REFUSALS = {
    2: "Nothing to save as ZView: the format takes impedance samples and impedance sweeps.",
    3: "Nothing to save as SXM: the format takes grids of demodulator, double, scope and impedance data.",
}


@pytest.mark.parametrize("fmt", REFUSALS)
def test_a_sweep_in_a_format_that_takes_none_of_it_is_refused(core, daq, tmp_path, fmt):  # noqa: F811
    module = measured(daq, "sweeper")
    try:
        module.set("save/directory", str(tmp_path))
        module.set("save/fileformat", fmt)
        module.save("sweep")
        text = f"Error saving 'sweep': {REFUSALS[fmt]}"
        with pytest.raises(core.errors.CoreError, match=f"^{re.escape(text)}"):
            wait_saved(module)
            # The failure may come after the wait's last call.
            module.getInt("save/save")
        wait_saved(module)
        assert module.getString("save/status") == text
        assert list(tmp_path.iterdir()) == []
        # The module goes on: the same data saves in a format that takes it.
        module.set("save/fileformat", 1)
        module.save("csv")
        wait_saved(module)
        assert module.getString("save/status") == ""
        assert list((tmp_path / "csv_000").rglob("*.csv"))
    finally:
        module.clear()
