; A .COM program for the window test: prints one line through DOS and ends.
        org  100h
        mov  dx, message
        mov  ah, 09h
        int  21h
        mov  ax, 4C00h
        int  21h
message db   "Hello from a host directory!", 13, 10, "$"
