"""Main job: imports the package and lists the extension modules it loaded."""

import importlib
import pathlib
import sys

import kalvex_transpiler

root = pathlib.Path(kalvex_transpiler.__file__).resolve().parent
names = []
for path in sorted(root.rglob("*.so")):
    rel = path.relative_to(root.parent)
    names.append(".".join(rel.parent.parts + (rel.name.split(".")[0],)))
for name in names:
    importlib.import_module(name)
print("kalvex_transpiler loaded %d extension modules:" % len(names))
for name in names:
    print("  " + name)
sys.exit(0)
