"""Times NumPy doing the voice model's 3 000 gradient steps (tests/oracles/voice_fit.py --numpy,
the standardisation included) on one dumped case; prints the seconds of that work alone.

Input file: u32 n, u32 d, n*d f64 prints, n u8 labels.
"""
import pathlib
import struct
import sys
import tempfile

# The oracle's own NumPy path, imported from its folder.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "oracles"))
import voice_fit  # noqa: E402
with tempfile.TemporaryDirectory() as tmp:
    out = pathlib.Path(tmp) / "out.bin"
    voice_fit.numpy_fit(sys.argv[1], out)
    raw = out.read_bytes()
    print(struct.unpack_from("<d", raw, len(raw) - 8)[0])
