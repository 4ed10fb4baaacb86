"""What an administrator would script instead: the same GLib calls from Python."""
import sys

from gi.repository import GLib

key_file = GLib.KeyFile()
key_file.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
data, _ = key_file.to_data()
GLib.file_set_contents_full(
    sys.argv[2], data.encode(),
    GLib.FileSetContentsFlags.CONSISTENT | GLib.FileSetContentsFlags.DURABLE,
    0o640)
