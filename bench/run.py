#!/usr/bin/env python3
"""Runs every benchmark: the compiled ones in build/bench, then the Python ones in bench/.

Usage: run.py [SHARED]. The data comes from SHARED/data (default: ../shared beside the repository root).
"""
import subprocess
import sys
from pathlib import Path

root = Path(__file__).resolve().parent.parent
shared = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else root.parent / "shared"
for src in sorted((root / "bench").glob("*.cpp")):
    exe = root / "build" / "bench" / src.stem
    subprocess.run([str(exe), "--shared", str(shared)], check=True)
for script in sorted((root / "bench").glob("bench_*.py")):
    subprocess.run([sys.executable, str(script), "--shared", str(shared)], check=True)
