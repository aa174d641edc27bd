"""A mkdocs hook that fails the docs build (strict mode) where the reference would be silent.

mkdocstrings renders what docstrings say but passes over a public name that has none, so this
hook loads the package the same way, statically with griffe (python/velostrom from the
checkout, _velostrom from the stub package the build installs, _velostrom-stubs), and logs a
warning, which strict mode turns into a failed build, for:
  - a name in velostrom.__all__ without a docstring, or a public member (inherited ones
    included, as the reference shows them) of an exported class without one;
  - a name in velostrom.__all__ that no page of the reference renders (``::: velostrom.NAME``).
The native class AsyncFile has no docstrings of its own, by the module's interface: its
methods are documented on File, its subclass, which overrides or inherits each of them; File's
members, inherited ones included, are checked in its place.
"""

from __future__ import annotations

import logging
import re
import sys
from pathlib import Path
from typing import Any

import griffe

log = logging.getLogger("mkdocs.hooks.docstrings")

# Native classes documented through the Python class that stands on them.
_DOCUMENTED_ON = {"AsyncFile": "File"}

_rendered: set[str] = set()
_exports: list[str] = []
_ident = re.compile(r"^:::\s+(\S+)", re.MULTILINE)


def _public(name: str) -> bool:
    return not name.startswith("_")


def on_config(config: Any) -> Any:
    _rendered.clear()
    _exports.clear()
    python_dir = Path(config.config_file_path).parent / "python"
    loader = griffe.GriffeLoader(search_paths=[python_dir, *sys.path], allow_inspection=False)
    try:
        loader.load("_velostrom", find_stubs_package=True)
    except ModuleNotFoundError:
        log.warning("no stubs of _velostrom found: build the extension first "
                    "(bash scripts/build.sh), or run mkdocs from .venv/std")
        return config
    package = loader.load("velostrom")
    loader.resolve_aliases(external=True)
    _exports.extend(sorted(str(name) for name in package.exports or ()))
    for name in _exports:
        obj = package[name]
        if name in _DOCUMENTED_ON:
            continue  # its members are among those of the class checked in its place
        if not obj.docstring:
            log.warning("velostrom.%s has no docstring", name)
        if obj.is_class:
            for member, value in sorted(obj.all_members.items()):
                if _public(member) and not value.docstring:
                    log.warning("velostrom.%s.%s has no docstring", name, member)
    return config


def on_page_markdown(markdown: str, **_: Any) -> str:
    _rendered.update(_ident.findall(markdown))
    return markdown


def on_post_build(**_: Any) -> None:
    for name in _exports:
        shown = f"velostrom.{_DOCUMENTED_ON.get(name, name)}"
        if shown not in _rendered:
            log.warning("velostrom.%s is in __all__ but in no page of the reference", name)
