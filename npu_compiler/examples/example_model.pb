
>
inputPlaceholder*
dtype0*
shape:
"
outputIdentityinput*
T0"ª