# pack prints how long it took.
s/(bytes stored \([0-9.]+%\)), [0-9]+\.[0-9]{2}s$/\1, <time>s/
# Read errors name the decoder's source line.
s/(\.[ch]pp):[0-9]+/\1:<line>/g
