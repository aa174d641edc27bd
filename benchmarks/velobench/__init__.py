"""The velostrom benchmark's pieces; benchmarks/bench.py is the command that uses them.

Nothing here is imported by velostrom itself. Parent and children import the same modules; a
child imports only its own contender's libraries (contenders.py imports them lazily).
"""
