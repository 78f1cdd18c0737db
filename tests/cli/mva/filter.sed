# pack, merge, add, rm and compact print how long they took.
s/, [0-9]+\.[0-9]{2}s$/, <time>s/
# Read errors name the decoder's source line.
s/(\.[ch]pp):[0-9]+/\1:<line>/g
# Keys are new on every run: their ids differ.
s/(key|key id) [0-9a-f]{16}/\1 <id>/g
s/untrusted key \([0-9a-f]{16}\)/untrusted key (<id>)/g
