/* The least console client: connects to the socket named by the first argument, checks that its
 * own user serves it, sends the second argument as one line and prints the reply line. The console
 * benchmark measures the real client beside this one, both as whole processes. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof address.sun_path) return 1;
  strcpy(address.sun_path, argv[1]);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  struct ucred peer;
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) return 1;
  const size_t size = strlen(argv[2]);
  if (write(fd, argv[2], size) != (ssize_t)size || write(fd, "\n", 1) != 1) return 1;
  char reply[4096];
  size_t got = 0;
  while (got < sizeof reply) {
    const ssize_t n = read(fd, reply + got, sizeof reply - got);
    if (n <= 0) break;
    got += (size_t)n;
    if (memchr(reply, '\n', got) != NULL) break;
  }
  close(fd);
  if (got == 0 || memchr(reply, '\n', got) == NULL) return 1;
  fwrite(reply, 1, got, stdout);
  return 0;
}
