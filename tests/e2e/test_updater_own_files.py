"""What is the update's own, with the real updater.exe under Wine and Xvfb and
the stand-in application running: links put where the update looks for what
ended runs left, where its lock goes and where it flushes the volume, in the
application folder and the per-user folder (Wine's own, which Wine takes from
its registry); files named like the update's own, the user's and the
archive's; a room whose process id is given again to another process.

What Wine shows of a Unix symbolic link: one to a folder is listed with
FILE_ATTRIBUTE_REPARSE_POINT but opened as the folder it leads to (the
attributes of the handle do not say reparse point, FILE_OPEN_REPARSE_POINT
makes no difference), and RemoveDirectoryW or a delete through its handle
removes the folder it leads to when that is empty; one to a file is listed
and opened as the file itself, and DeleteFileW removes the file it leads to;
one that leads nowhere is not listed at all. A Windows program cannot make
a link there: a junction's FSCTL_SET_REPARSE_POINT fails (not supported),
and CreateSymbolicLinkW reports success and makes nothing. So here the
links are Unix ones to folders, which the updater must leave alone and
cannot remove (Wine removes no link as the link); a link's own removal, and
links to files, are shown by the native tests only
(updater/writing/leftovers_test.cpp, base/held_folder_posix_test.cpp)."""

import glob
import os
import re
import shutil
import subprocess
import sys
import time

import harness
from harness import lines_of, log_messages, make_zip, prog, read, tree, wait_for, write
from test_faults_updater import FaultsFolder, helper_running, text, waiting_files

# A process id that no process holds: Windows gives multiples of 4.
NOBODY = 99990


class OwnFiles(FaultsFolder):
    def messages(self):
        return log_messages(os.path.join(self.app, "updater.log"))

    def victim(self, name):
        """A folder of files outside the folders the update serves (the test's
        watched tree, outside()), for a link to lead to."""
        folder = os.path.join(self.root, name)
        write(os.path.join(folder, "a.txt"), b"a file behind a link")
        write(os.path.join(folder, "sub", "b.txt"), b"a deeper file behind a link")
        return folder

    def rooms(self, folder):
        """The update's rooms in `folder`: real folders named like rooms."""
        return [p for p in glob.glob(os.path.join(folder, ".palomir-update-*"))
                if os.path.isdir(p) and not os.path.islink(p) and re.search(r"-\d+(-s\d+)?(-\d+)?$", p)]

    def assert_updated_and_running(self, new, code):
        messages = self.messages()
        self.assertEqual(code, 0, messages[-3:])
        self.assertTrue(harness.poll(lambda: not helper_running(), 60), "the helper did not end")
        for name, data in new.items():
            self.assertEqual(read(os.path.join(self.app, name)), data, name)
        self.assertEqual(read(os.path.join(self.brand, "db", "new.db")), b"shipped database")
        wait_for(lambda: len(lines_of(self.app_log)) == 2, "the new application to start")

    def test_links_named_like_rooms_lead_nowhere(self):
        # In both folders a link named like the room of an ended run, to a
        # folder of files; in the application folder a real room an ended run
        # left, whose journal names a room and an empty folder through a link
        # of the folder (to a folder holding a room-named folder of files).
        new = self.folder_with_per_user_files()
        room = ".palomir-update-%d" % NOBODY
        os.symlink(self.victim("victim-app"), os.path.join(self.app, room))
        os.symlink(self.victim("victim-user"), os.path.join(self.brand, room))
        elsewhere = self.victim("elsewhere")
        write(os.path.join(elsewhere, room + "-2", "kept.txt"), b"named like a room, behind a link")
        os.makedirs(os.path.join(elsewhere, "empty"))
        os.symlink(elsewhere, os.path.join(self.app, "through"))
        left = os.path.join(self.app, room + "-3")
        write(os.path.join(left, "files", "lib", "f000.dat"), b"what an ended run wrote")
        write(os.path.join(left, "journal"), ("room through\\%s-2\nfolder through\\empty\n" % room).encode())
        self.start_app()
        outside = self.outside()

        code = self.run_updater()

        self.assert_updated_and_running(new, code)
        self.assertEqual(self.outside(), outside, "a file or folder behind a link was removed")
        self.assertFalse(os.path.exists(left), "the ended run's room stayed")
        self.assertTrue(os.path.islink(os.path.join(self.app, "through")), "the user's own link")
        kept = [p for p in (os.path.join(self.app, room), os.path.join(self.brand, room)) if os.path.lexists(p)]
        print("links named like rooms, kept by Wine (it cannot remove one as the link): %s" % kept, file=sys.stderr)

    def test_links_where_the_lock_and_the_flush_file_go(self):
        # A link where the lock goes, and where it went before (a name of the
        # user's now); links put into the update's rooms, in both folders, as
        # soon as they are made, where the volume's flush file goes.
        old = {"big/f%02d.bin" % i: text("f%02d" % i, "old", 300 * 1024) for i in range(40)}
        new = {name: text(name, "new", 300 * 1024) for name in old}
        self.fill_app(old)
        make_zip(os.path.join(self.app, "update.zip"),
                 [("db/new.db", b"shipped database")] + list(new.items()))
        write(os.path.join(self.root, "lock-target.txt"), b"the lock's name leads here")
        write(os.path.join(self.root, "old-lock-target.txt"), b"the former lock's name leads here")
        os.symlink(os.path.join(self.root, "lock-target.txt"), os.path.join(self.app, ".palomir-update-lock"))
        os.symlink(os.path.join(self.root, "old-lock-target.txt"), os.path.join(self.app, "updater.lock"))
        flush_targets = {self.app: self.victim("flush-app"), self.brand: self.victim("flush-user")}
        self.start_app()
        outside = self.outside()
        proc = self.start_updater()

        planted = []
        def plant():
            for folder, target in flush_targets.items():
                for room in self.rooms(folder):
                    if room not in planted:
                        os.symlink(target, os.path.join(room, ".volume-flush"))
                        planted.append(room)
            return len(planted) == 2 or proc.poll() is not None
        self.assertTrue(harness.poll(plant, 120, interval=0.002))
        written = [m for m in harness.log_messages_so_far(os.path.join(self.app, "updater.log"))
                   if "processes_killed" in m]
        self.assertEqual(written, [], "the links came too late: the files were written")
        code = proc.wait(timeout=240)

        self.assertEqual(len(planted), 2, planted)
        self.assert_updated_and_running(new, code)
        self.assertEqual(self.outside(), outside, "a file behind a link was removed or written")
        self.assertTrue(os.path.islink(os.path.join(self.app, ".palomir-update-lock")))
        self.assertTrue(os.path.islink(os.path.join(self.app, "updater.lock")))
        print("rooms kept by Wine with the link put into them: %s" % [r for r in planted if os.path.lexists(r)],
              file=sys.stderr)

    def test_names_of_the_updaters_own_files_are_ordinary(self):
        # The user's own file named as the lock was named (read-only, too):
        # kept. Entries named as the journal and the flush file, at the top
        # and in the per-user set: placed, and nothing of the update's own
        # meets them. Then an archive that names "updater.lock": placed.
        self.fill_app({"updater.lock": b"the user's own"})
        os.chmod(os.path.join(self.app, "updater.lock"), 0o444)
        entries = {"journal": b"shipped journal", ".volume-flush": b"shipped flush",
                   "db/journal": b"shipped per-user journal", "db/.volume-flush": b"shipped per-user flush"}
        make_zip(os.path.join(self.app, "update.zip"), list(entries.items()))
        self.start_app()

        code = self.run_updater()

        messages = self.messages()
        self.assertEqual(code, 0, messages[-3:])
        for name, data in entries.items():
            self.assertEqual(read(os.path.join(self.app, name)), data, name)
        self.assertEqual(read(os.path.join(self.brand, "db", "journal")), b"shipped per-user journal")
        self.assertEqual(read(os.path.join(self.brand, "db", ".volume-flush")), b"shipped per-user flush")
        self.assertEqual(read(os.path.join(self.app, "updater.lock")), b"the user's own")
        self.assertEqual([m for m in messages if "waiting_file_rewritten" in m or "skipped_locked" in m], [])
        wait_for(lambda: len(lines_of(self.app_log)) == 2, "the new application to start")

        make_zip(os.path.join(self.app, "update.zip"), [("updater.lock", b"shipped lock")])
        self.assertEqual(self.run_updater(), 0, self.messages()[-3:])
        self.assertEqual(read(os.path.join(self.app, "updater.lock")), b"shipped lock")
        self.assertEqual(self.leftovers(), [])

    def test_a_room_of_an_id_given_again(self):
        # An updater killed while it writes leaves its room. Wine gives
        # process ids again from the start in a new session: programs are
        # started in one until one holds the killed updater's id. The next
        # update removes the room while that program runs.
        first = {"big/f%03d.bin" % i: text("f%03d" % i, "first", 300 * 1024) for i in range(60)}
        self.fill_app({})
        make_zip(os.path.join(self.app, "update.zip"), list(first.items()))
        proc = self.start_updater()
        try:
            self.assertTrue(harness.poll(lambda: any(waiting_files(r) > 5 for r in self.rooms(self.app))
                                         or proc.poll() is not None, 120, interval=0.005))
            self.assertIsNone(proc.poll(), "the update ended before the kill")
        finally:
            harness.kill_group(proc)
        left = self.rooms(self.app)
        self.assertEqual(len(left), 1, left)
        pid = int(re.search(r"\.palomir-update-(\d+)", left[0]).group(1))
        harness.kill_wineserver()

        holders = os.path.join(self.records, "holders.txt")
        env = dict(self.env, DUMMY_APP_LOG=harness.to_win_path(holders))
        holder = None
        for _ in range(60):
            known = len(lines_of(holders))
            started = harness.start_exe(prog("dummy_app.exe"), env=env, cwd=self.records, display=self.display)
            self.addCleanup(harness.kill_group, started)
            wait_for(lambda: len(lines_of(holders)) > known, "a program to start")
            given = int(lines_of(holders)[known].split("\t")[0])
            if given == pid:
                holder = started
                break
            if given > pid + 400:
                break
        self.assertIsNotNone(holder, "the id %d was not given again: %s" % (pid, lines_of(holders)))
        second = {"other/g%02d.txt" % i: text("g%02d" % i, "second", 3000) for i in range(20)}
        make_zip(os.path.join(self.app, "update.zip"), list(second.items()))
        self.start_app()

        code = self.run_updater()

        messages = self.messages()
        self.assertEqual(code, 0, messages[-3:])
        self.assertIsNone(holder.poll(), "the program holding the id ended")
        self.assertFalse(os.path.exists(left[0]), "the room of the id given again stayed")
        for name, data in second.items():
            self.assertEqual(read(os.path.join(self.app, name)), data, name)
        print("room %s removed while process %d runs" % (os.path.basename(left[0]), pid), file=sys.stderr)


if __name__ == "__main__":
    harness.main()
