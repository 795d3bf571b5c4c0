"""FTP servers that misbehave, for tests of a client's deadlines and checks: ftpserver.py's
server (pyftpdlib) with one fault each.

    /usr/bin/python3 hostileftp.py --mode MODE --root DIR [the options of ftpserver.py]

Modes:
  silent    accepts connections and never says a word, not even its greeting.
  stall     answers commands, but every transfer (RETR, LIST, NLST, STOR) stops after its 150
            reply: the data connection is there and nothing moves on it. A command on a name
            that starts with "stall" (CWD stall-here, DELE stall.txt, ...) is never answered.
  drip      every data connection moves about 2 bytes a second, both ways.
  short     RETR sends the first tenth of the file and ends with 226 as if it were all; SIZE is
            refused and the 150 reply names no size, so only the listing tells the real size.
  oddnames  names are stored as the bytes that travel (--names wire), so any name a server can
            list can be made on disk; and LIST of a folder holding a file ".listing" answers
            with that file's bytes as they are (lines no real folder can give: impossible
            dates, names with "/" or longer than the disk allows).
  flood     LIST and MLSD of a folder holding a file ".flood" send valid listing lines without end, as
            fast as the client takes them; RETR of a file whose name starts with "flood" sends
            bytes without end, and SIZE of it is refused, so no size is ever announced.
  slowstor  uploads move about 2 bytes a second; everything else at full speed.
  refuse    STOR of a name that starts with "refuse", and RNTO onto one, are answered
            "553 Could not create file." and change nothing; everything else works.
  cut       STOR takes the first 64 KB of a file, then closes the data connection and answers
            "426 Connection closed; transfer aborted."; what arrived stays under the name sent.
  mute      DELE of a name that starts with "mute", and RNTO onto one, are carried out and never
            answered (a reply lost on its way); everything else works.
"""
import os

from pyftpdlib.handlers import ThrottledDTPHandler
from pyftpdlib.log import logger

import ftpserver


def silent(base):
    class Silent(base):
        def handle(self):
            # No greeting: the client waits in its connect phase.
            pass

    return Silent


def stall(base):
    class Stall(base):
        _freeze_next = False

        def _stall_transfer(self, path):
            self.respond("150 File status okay. About to open data connection.")
            if self.data_channel is not None:
                self._freeze(self.data_channel)
            else:
                self._freeze_next = True
            return path

        def _freeze(self, channel):
            # Out of the event loop, the data connection stays open and nothing is read from
            # or written to it (left in, pyftpdlib would close a channel that is readable while
            # it expects no data).
            channel.del_channel()
            self._freeze_next = False

        def _on_dtp_connection(self):
            super()._on_dtp_connection()
            if self._freeze_next and self.data_channel is not None:
                self._freeze(self.data_channel)

        ftp_RETR = _stall_transfer
        ftp_LIST = _stall_transfer
        ftp_NLST = _stall_transfer

        def ftp_STOR(self, path, mode="w"):
            return self._stall_transfer(path)

        def process_command(self, cmd, *args, **kwargs):
            if args and isinstance(args[0], str) and \
                    os.path.basename(args[0].rstrip("/")).startswith("stall"):
                return
            super().process_command(cmd, *args, **kwargs)

    return Stall


def throttled(read_limit, write_limit):
    """A mode whose data connections move at most read_limit bytes a second into the server
    (uploads) and write_limit out of it (downloads, listings); 0 leaves a direction at full
    speed."""
    def mode(base):
        class Throttled(ThrottledDTPHandler):
            pass
        Throttled.read_limit = read_limit
        Throttled.write_limit = write_limit

        class Handler(base):
            dtp_handler = Throttled

        return Handler

    return mode


def short(base):
    class Short(base):
        def ftp_SIZE(self, path):
            self.respond("502 Command not implemented.")

        def ftp_RETR(self, path):
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError as err:
                self.respond("550 %s." % err.strerror)
                return None
            self.push_dtp_data(data[:len(data) // 10], isproducer=False, cmd="RETR")
            return path

    return Short


def oddnames(_base):
    class OddFS(ftpserver.AbstractedFS):
        def format_list(self, basedir, listing, ignore_err=True):
            canned = os.path.join(basedir, ".listing")
            if os.path.isfile(canned):
                with open(canned, "rb") as f:
                    yield f.read()
                return
            yield from super().format_list(basedir, listing, ignore_err)

    class Odd(ftpserver.WireNamesHandler):
        abstracted_fs = OddFS

    return Odd


def flood(base):
    def endless_lines():
        n = 0
        while True:
            chunk = []
            for _ in range(1000):
                chunk.append(b"-rw-r--r-- 1 owner group 1024 Dec 01 08:00 f%09d.txt\r\n" % n)
                n += 1
            yield b"".join(chunk)

    class Endless(object):
        def more(self):
            return b"x" * 65536

    class FloodFS(base.abstracted_fs):
        def format_list(self, basedir, listing, ignore_err=True):
            if os.path.isfile(os.path.join(basedir, ".flood")):
                return endless_lines()
            return super().format_list(basedir, listing, ignore_err)

        def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
            if os.path.isfile(os.path.join(basedir, ".flood")):
                return (b"type=file;size=1024; f%09d.txt\r\n" % n for n in __import__("itertools").count())
            return super().format_mlsx(basedir, listing, perms, facts, ignore_err)

    class Flood(base):
        abstracted_fs = FloodFS

        def ftp_SIZE(self, path):
            if os.path.basename(path).startswith("flood"):
                self.respond("502 Command not implemented.")
                return None
            return super().ftp_SIZE(path)

        def ftp_RETR(self, path):
            if not os.path.basename(path).startswith("flood"):
                return super().ftp_RETR(path)
            self.push_dtp_data(Endless(), isproducer=True, cmd="RETR")
            return path

    return Flood


def refuse(base):
    class Refuse(base):
        def ftp_STOR(self, path, mode="w"):
            if os.path.basename(path).startswith("refuse"):
                self.respond("553 Could not create file.")
                return None
            return super().ftp_STOR(path, mode)

        def ftp_RNTO(self, path):
            if os.path.basename(path).startswith("refuse"):
                self.respond("553 Could not create file.")
                return None
            return super().ftp_RNTO(path)

    return Refuse


def cut(base):
    limit = 64 * 1024

    class CutDTP(base.dtp_handler):
        def handle_read(self):
            super().handle_read()
            if not self._closed and self.receive and self.tot_bytes_received >= limit:
                self.file_obj.flush()
                self.file_obj.truncate(limit)
                # close() sends the reply once the data connection is gone.
                self._resp = ("426 Connection closed; transfer aborted.", logger.warning)
                self.close()

        handle_read_event = handle_read  # the loop calls this name

    class Cut(base):
        dtp_handler = CutDTP

    return Cut


def mute(base):
    class Mute(base):
        def process_command(self, cmd, *args, **kwargs):
            if cmd in ("DELE", "RNTO") and args and isinstance(args[0], str) and \
                    os.path.basename(args[0].rstrip("/")).startswith("mute"):
                # Made, and its reply never sent.
                respond = self.respond
                self.respond = lambda *a, **k: None
                try:
                    super().process_command(cmd, *args, **kwargs)
                finally:
                    self.respond = respond
                return
            super().process_command(cmd, *args, **kwargs)

    return Mute


MODES = {"silent": silent, "stall": stall, "drip": throttled(2, 2), "short": short,
         "oddnames": oddnames, "flood": flood, "slowstor": throttled(2, 0), "refuse": refuse,
         "cut": cut, "mute": mute}


def main():
    ap = ftpserver.arguments("A misbehaving FTP server for tests.")
    ap.add_argument("--mode", required=True, choices=sorted(MODES))
    args = ap.parse_args()
    ftpserver.serve(args, MODES[args.mode](ftpserver.base_handler(args)))


if __name__ == "__main__":
    main()
