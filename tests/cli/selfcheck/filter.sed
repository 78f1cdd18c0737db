# Times vary from run to run.
s/finished in [0-9]+\.[0-9]{2}s/finished in <time>s/
s/"exec_time": [0-9.]+/"exec_time": <time>/g
s/ time="[0-9.]+"/ time="<time>"/g
s/ <[0-9]+\.[0-9]{3}s>/ <<time>s>/g
# Failure messages name the source line of the check.
s/(\.[ch]pp)(:[0-9]+)+/\1:<line>/g
