# pack, merge, add, rm and compact print how long they took.
s/, [0-9]+\.[0-9]{2}s$/, <time>s/
# Read errors name the decoder's source line.
s/(\.[ch]pp):[0-9]+/\1:<line>/g
