; Ends resident through INT 27h with DX = 5: fewer bytes than its own PSP.
        bits 16
        org  0x100
        mov  dx, 5
        int  0x27
