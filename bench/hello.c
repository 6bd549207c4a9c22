/* The cheapest program that starts, prints a line and exits: the reference for brev's start-up cost. */
#include <stdio.h>

int main(void) {
  puts("hello");
  return 0;
}
