#!/usr/bin/env python3
"""Runs every benchmark: the compiled ones in build/bench, then the Python ones in bench/.

Usage: run.py [SHARED]. The data comes from SHARED/data (default: ../shared beside the repository root).
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

root = Path(__file__).resolve().parent.parent
# A compiled benchmark that makes its input with Python runs `python3`: this interpreter's, whose environment has
# the packages the benchmarks need.
env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}")
shared = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else root.parent / "shared"
with tempfile.TemporaryDirectory() as tmp:
    for src in sorted((root / "bench").glob("*.cpp")):
        exe = root / "build" / "bench" / src.stem
        if src.stem == "mcultra_windows":
            # It reads a saved city with streets and trip distances, which bench_ultra.py writes.
            network = Path(tmp) / "poa.pelmor"
            subprocess.run([sys.executable, str(root / "bench" / "bench_ultra.py"), "--shared", str(shared),
                            "--save-network", str(network)], check=True)
            subprocess.run([str(exe), str(network)], check=True, env=env)
        else:
            subprocess.run([str(exe), "--shared", str(shared)], check=True, env=env)
for script in sorted((root / "bench").glob("bench_*.py")):
    subprocess.run([sys.executable, str(script), "--shared", str(shared)], check=True)
