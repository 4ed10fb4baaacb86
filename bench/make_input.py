"""make_input.py SIZE_BYTES: prints a key file of about that size."""
import sys

size = int(sys.argv[1])
written = 0
group = 0
while written < size:
    lines = [f"[Profile {group}]\n"]
    for key in range(16):
        lines.append(f"Key{key}=value {group}.{key} of a profile;with;a;list\n")
    lines.append("\n")
    chunk = "".join(lines)
    sys.stdout.write(chunk)
    written += len(chunk)
    group += 1
