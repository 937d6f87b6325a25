; Ends resident through 31h keeping 0 paragraphs.
        bits 16
        org  0x100
        mov  ax, 0x3100
        xor  dx, dx
        int  0x21
