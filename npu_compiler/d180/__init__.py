"""Modules of the d180 hardware generation."""
