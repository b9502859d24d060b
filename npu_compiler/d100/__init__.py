"""Modules of the d100 hardware generation."""
