#!/usr/bin/env python3
"""Runs every benchmark: the compiled ones in build/bench, then the Python ones in bench/."""
import os
import subprocess
import sys
from pathlib import Path

root = Path(__file__).resolve().parent.parent
for src in sorted((root / "bench").glob("*.cpp")):
    exe = root / "build" / "bench" / src.stem
    subprocess.run([str(exe)], check=True)
for script in sorted((root / "bench").glob("bench_*.py")):
    subprocess.run([sys.executable, str(script)], check=True, env=dict(os.environ))
