"""Signed releases of the built application for the whole-program tests: the entries of a
package that holds real programs (a shell, the server, the update helper) and a page
folder, published on tests/fakes/fake-update-server. The fake reads each program's bytes
from its file, so a package of a build of any size costs no memory here."""

import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
UPDATE_SERVER = os.path.normpath(os.path.join(HERE, "..", "fakes", "fake-update-server"))


def folder_entries(name, folder):
    """The entries of the folder's tree under the package name `name` (ending in "/"):
    folders, and files with their bytes taken from disk, executable ones with mode 755."""
    entries = []
    for here, folders, files in os.walk(folder):
        folders.sort()
        inside = os.path.relpath(here, folder)
        base = name if inside == "." else name + inside + "/"
        entries.append({"name": base, "type": "dir"})
        for file in sorted(files):
            path = os.path.join(here, file)
            entries.append({"name": base + file, "source": path,
                            "mode": "755" if os.access(path, os.X_OK) else "644"})
    return entries


def app_entries(version, shell, server, helper, page):
    """A package of the application of the version: VERSION, bin/ with the three programs
    (files) and dist/ with the page folder, under one top folder."""
    top = "brevant-code-%s/" % version
    entries = [{"name": top, "type": "dir"},
               {"name": top + "VERSION", "data": version + "\n"},
               {"name": top + "bin/", "type": "dir"}]
    for name, path in (("brevant-code", shell), ("brevant-server", server),
                       ("brevant-update", helper)):
        entries.append({"name": top + "bin/" + name, "source": path, "mode": "755"})
    return entries + folder_entries(top + "dist/", page)


def publish(folder, version, entries, gzip_level=1):
    """Publishes the release on the fake update server that serves `folder` (level 1
    compression keeps a package of a sanitizer build quick to make). Answers the fake's
    answer: the public key ("pubkey") and the package's size."""
    release = {"version": version, "entries": entries, "gzipLevel": gzip_level}
    done = subprocess.run([UPDATE_SERVER, "publish", folder], input=json.dumps(release),
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)
