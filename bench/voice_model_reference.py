"""Times NumPy doing the voice model's 3 000 gradient steps (tests/oracles/voice_fit.py --numpy,
the standardisation included) on one dumped case; prints the seconds of that work alone.

Input file: u32 n, u32 d, n*d f64 prints, n u8 labels.
"""
import importlib.util
import pathlib
import struct
import sys
import tempfile

oracle = pathlib.Path(__file__).resolve().parent.parent / "tests" / "oracles" / "voice_fit.py"
spec = importlib.util.spec_from_file_location("voice_fit", oracle)
voice_fit = importlib.util.module_from_spec(spec)
spec.loader.exec_module(voice_fit)
with tempfile.TemporaryDirectory() as tmp:
    out = pathlib.Path(tmp) / "out.bin"
    voice_fit.numpy_fit(sys.argv[1], out)
    raw = out.read_bytes()
    print(struct.unpack_from("<d", raw, len(raw) - 8)[0])
