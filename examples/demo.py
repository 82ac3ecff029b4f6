"""The main job on a bundled real feed."""
import _pelmor

print(f"_pelmor {_pelmor.__version__}: {_pelmor.TransportNetwork.__doc__}")
