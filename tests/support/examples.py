"""The files of examples/ as the tests use them: read, with the paths and ports of the deployment
they show replaced by the test's own. Every text to replace must be there, so that an example
that changes under a test fails it rather than going untested."""

import os

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def example_path(name):
    return os.path.join(EXAMPLES, name)


def example(name, *replacements):
    """examples/NAME with each (old, new) of replacements applied in turn."""
    with open(example_path(name), encoding="utf-8") as source:
        text = source.read()
    for old, new in replacements:
        if old not in text:
            raise AssertionError(f"examples/{name} no longer holds {old!r}")
        text = text.replace(old, new)
    return text
