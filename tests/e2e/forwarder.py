"""A local TCP forwarder for tests that route the agent through something
of their own: every connection it accepts goes to `serve`, which finds the
upstream (`connect`) and joins the two (`pipe`). Stopping it closes every socket."""
import socket
import threading


class Forwarder:
    def __init__(self, ip="127.0.0.1"):
        self.server = socket.create_server((ip, 0))
        self.port = self.server.getsockname()[1]
        self.socks = []
        threading.Thread(target=self._accept, daemon=True).start()

    def serve(self, client):
        """Finds the upstream for `client` and pipes them together."""
        raise NotImplementedError

    def connect(self, port):
        """A connection to 127.0.0.1:port, or None when nothing listens."""
        try:
            upstream = socket.create_connection(("127.0.0.1", port))
        except OSError:
            return None
        self.socks.append(upstream)
        return upstream

    def pipe(self, client, upstream):
        """Carries the bytes both ways until each side has ended."""
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=self._pump, args=(a, b),
                             daemon=True).start()

    def stop(self):
        for s in [self.server, *self.socks]:
            try:
                s.close()
            except OSError:
                pass

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            self.socks.append(client)
            threading.Thread(target=self._serve, args=(client,),
                             daemon=True).start()

    def _serve(self, client):
        try:
            self.serve(client)
        except OSError:
            pass

    @staticmethod
    def _pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
