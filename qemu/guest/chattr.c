/* chattr for the QEMU guest: sets or clears the immutable flag (FS_IOC_SETFLAGS), as e2fsprogs'
 * chattr does, which efivarfs needs before a variable under an unknown GUID can be changed or
 * deleted. Usage: chattr [+-=]i FILE... */
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3 || strchr("+-=", argv[1][0]) == NULL || strcmp(argv[1] + 1, "i") != 0) {
    fprintf(stderr, "usage: chattr [+-=]i FILE...\n");
    return 1;
  }
  int rc = 0;
  for (int i = 2; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY | O_NONBLOCK);
    int flags = 0;
    if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
      perror(argv[i]);
      rc = 1;
      if (fd >= 0) close(fd);
      continue;
    }
    if (argv[1][0] == '-') flags &= ~FS_IMMUTABLE_FL;
    else flags |= FS_IMMUTABLE_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
      perror(argv[i]);
      rc = 1;
    }
    close(fd);
  }
  return rc;
}
