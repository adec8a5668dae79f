/* Prints the stack size a new thread gets when it asks for none, after the
 * main thread has taken a 1 MiB frame: the checks under the emulator need
 * both the small default for threads and the large main stack in force. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static void *report(void *arg) {
  pthread_attr_t attr;
  size_t size = 0;
  (void)arg;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  printf("%zu\n", size);
  return NULL;
}

int main(void) {
  volatile char deep[1 << 20];
  pthread_t thread;
  memset((char *)deep, 1, sizeof deep);
  if (pthread_create(&thread, NULL, report, NULL) != 0) return 1;
  pthread_join(thread, NULL);
  return deep[12345] == 1 ? 0 : 1;
}
